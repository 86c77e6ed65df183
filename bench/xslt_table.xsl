<?xml version="1.0" encoding="UTF-8"?>
<!-- The XSLT benchmark's style sheet: the catalogue as one HTML table, one row per part. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="yes"/>
  <xsl:strip-space elements="*"/>
  <xsl:template match="/">
    <html>
      <head><title>Parts</title></head>
      <body>
        <table>
          <tr><th>id</th><th>name</th><th>code</th><th>count</th><th>mass</th><th>active</th>
            <th>faces</th><th>note</th></tr>
          <xsl:for-each select="exchange/catalogue/part">
            <tr>
              <td><xsl:value-of select="@id"/></td>
              <td><xsl:value-of select="@name"/></td>
              <td><xsl:value-of select="@code"/></td>
              <td><xsl:value-of select="@count"/></td>
              <td><xsl:value-of select="@mass"/></td>
              <td><xsl:value-of select="@active"/></td>
              <td>
                <xsl:for-each select="face">
                  <xsl:if test="position() != 1">, </xsl:if>
                  <xsl:value-of select="."/>
                </xsl:for-each>
              </td>
              <td><xsl:value-of select="note"/></td>
            </tr>
          </xsl:for-each>
        </table>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
