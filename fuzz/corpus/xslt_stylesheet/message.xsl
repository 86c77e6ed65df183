<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template match="part[@count &gt; 10]"><xsl:message terminate="yes">too many</xsl:message></xsl:template>
  <xsl:template match="/"><xsl:number value="3" format="i"/><xsl:apply-templates select="//part"/><xsl:element name="{name(/*)}"><xsl:attribute name="a">b</xsl:attribute><xsl:comment>c</xsl:comment><xsl:processing-instruction name="p">q</xsl:processing-instruction></xsl:element></xsl:template>
</xsl:stylesheet>
