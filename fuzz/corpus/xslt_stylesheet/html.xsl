<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" indent="yes"/>
  <xsl:param name="title" select="'Report'"/>
  <xsl:variable name="n" select="count(//part)"/>
  <xsl:template match="/">
    <html><head><title><xsl:value-of select="$title"/></title></head>
    <body><table><xsl:apply-templates select="//part"/></table><p><xsl:value-of select="$n"/></p></body></html>
  </xsl:template>
  <xsl:template match="part">
    <tr class="{translate(@name, 'abc', 'ABC')}"><td><xsl:value-of select="@id"/></td>
    <xsl:choose><xsl:when test="note"><td><xsl:value-of select="note"/></td></xsl:when><xsl:otherwise><td>-</td></xsl:otherwise></xsl:choose>
    <xsl:if test="@active = 1"><td>active</td></xsl:if></tr>
  </xsl:template>
</xsl:stylesheet>
